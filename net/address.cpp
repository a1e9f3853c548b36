// address text forms, keys and black lists

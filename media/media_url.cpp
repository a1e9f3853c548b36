// stream address

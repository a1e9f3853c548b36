#pragma once
// The program's wiring: each library knows only those before it, so the
// hooks by which lower layers reach higher ones are installed here, once,
// before the configuration is loaded and any service starts.
void link_services();

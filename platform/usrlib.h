// User block libraries ("USER_C.DLL", "Brevantix.DLL") loaded once at driver start.
// STAND-IN: no library is loaded yet; a later change builds the loader here.
#pragma once

// Loads the libraries into the table; returns the number of libraries loaded.
int usrlib_load_all();
// Frees every loaded library.
void usrlib_free_all();
// The libraries' project hooks: at the first cycle of a run, and at its stop.
void usrlib_project_begin();
void usrlib_project_end();

// The shared layer reads the program's verbose flag; targets that link only the
// shared layer own it here.
int verbose = 1;

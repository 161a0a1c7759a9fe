// The shared layer reads the program's verbose flag; the tests own it here.
int verbose = 0;

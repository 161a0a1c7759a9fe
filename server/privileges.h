// Giving up process privileges once they are no longer needed.
#pragma once

// Empties the permitted, effective, inheritable and ambient capability sets
// (and the bounding set where that is allowed). Returns false, with errno
// set, when the capabilities could not be cleared.
bool drop_all_capabilities();

#include "plain_file_system.h"

/* The base itself: every check passes on it. */
FAULTY_PLUGIN(Plain_factory<Plain_file_system>)

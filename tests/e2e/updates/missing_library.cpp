// libtessaly-missing.so.1: a stand-in module links against it, and the test never puts it where
// the loader looks.
extern "C" int tessaly_missing_library_function() { return 0; }

// Stands in for tessaly-app.so and tessaly-window.so inside the test packages: an x86-64 shared
// object of a few KB, never loaded.
extern "C" int tessaly_stand_in_module() { return 0; }

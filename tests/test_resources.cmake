# Resources of single discovered tests, read by ctest after the discovered lists (a discovered
# test's properties cannot be set when CMake configures). Names: RESOURCE_LOCK chromium for a test
# that starts Chromium, window for one that opens the real window.
set_tests_properties(DriverHome.ChromiumTargetsPassTheAddressRule PROPERTIES RESOURCE_LOCK chromium PROCESSORS 2)

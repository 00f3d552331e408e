// Built only by the WarningsAreErrors test: -Wall warns about the unused variable.
int tessaly_warning_probe() {
  int unused = 0;
  return 1;
}

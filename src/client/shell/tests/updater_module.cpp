// A stand-in update module: counts how often its updater starts and is asked to check.
extern "C" {
int vesk_test_updater_starts = 0;
int vesk_test_updater_checks = 0;
__attribute__((visibility("default"))) void* vesk_updater_start() {
  ++vesk_test_updater_starts;
  static int controller;
  return &controller;
}
__attribute__((visibility("default"))) void vesk_updater_check_for_updates(void*) { ++vesk_test_updater_checks; }
__attribute__((visibility("default"))) int* vesk_test_updater_counts() {
  static int counts[2];
  counts[0] = vesk_test_updater_starts;
  counts[1] = vesk_test_updater_checks;
  return counts;
}
}

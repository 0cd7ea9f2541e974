# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  comm_framing_framing_test
  PROPERTIES LABELS concurrency)

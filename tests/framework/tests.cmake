# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  framework_automatalist_test
  framework_garbage_collection_test
  framework_application_test
  framework_timerchannel_test
  framework_udpchannel_test
  framework_wschannelclient_test
  PROPERTIES LABELS concurrency)

# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  util_zarvo_io_service_test
  util_udp_socket_test
  util_topic_zarvo_topic_service_test
  util_keep_alive_object_test
  util_async_queue_test
  PROPERTIES LABELS concurrency)

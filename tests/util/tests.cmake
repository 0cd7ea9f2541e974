# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  util_zarvo_io_service_test
  util_udp_socket_test
  util_topic_zarvo_topic_service_test
  util_keep_alive_object_test
  util_async_queue_test
  util_completion_turn_test
  util_adaptive_mutex_test
  PROPERTIES LABELS concurrency)
# Programs that open sockets toward configured servers, or broadcast, run
# again in a private network namespace, the only place where they do not skip
# themselves.
zarvo_add_netns_test(util_stun_stun_client_netns_test)
zarvo_add_netns_test(util_local_discovery_netns_test)
zarvo_add_netns_test(util_stun_resolver_netns_test)
# The probing programs run io workers, responders and cancels against each other.
set_tests_properties(
  util_stun_stun_socket_test
  util_stun_stun_mapping_test
  util_stun_stun_verdicts_test
  util_stun_stun_client_test
  util_stun_stun_client_netns_test
  util_stun_stun_client_netns_test_netns
  util_local_discovery_netns_test
  util_local_discovery_netns_test_netns
  util_stun_resolver_netns_test
  util_stun_resolver_netns_test_netns
  PROPERTIES LABELS concurrency)
# Two extractions race for the process-wide extraction lock.
set_tests_properties(util_unzip_unzip_test PROPERTIES LABELS concurrency)

# The statistics service listens on the fixed port 5566 of 127.0.0.1.
set_tests_properties(statistics_client_statistics_client_test PROPERTIES RESOURCE_LOCK udp_5566)

# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  comm_framing_framing_test
  comm_framing_framingkeepalive_test
  comm_framing_framingpacket_connect_test
  comm_framing_framingpacket_test
  comm_framing_framingpacket_concurrency_test
  PROPERTIES LABELS concurrency)
set_tests_properties(
  comm_fallback_fb_connection_manager_test
  comm_fallback_fb_connection_tcp_test
  comm_fallback_packet_connection_tcp_test
  comm_websocket_client_websocket_client_manager_test
  PROPERTIES LABELS concurrency)

# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  comm_framing_framing_test
  comm_framing_framingkeepalive_test
  comm_framing_framingpacket_connect_test
  comm_framing_framingpacket_test
  comm_framing_framingpacket_concurrency_test
  comm_handshake_handshake_udp_test
  PROPERTIES LABELS concurrency)
set_tests_properties(
  comm_framing_rendezvous_test
  comm_framing_transceiverUDP_test
  comm_framing_transceiverFB_test
  comm_framing_uzarvoconnection_test
  comm_framing_framingfactory_test
  PROPERTIES LABELS concurrency)

# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  comm_framing_framing_test
  comm_framing_framingkeepalive_test
  comm_framing_framingpacket_connect_test
  comm_framing_framingpacket_test
  comm_framing_framingpacket_concurrency_test
  comm_framing_framingpacket_sender_test
  comm_handshake_handshake_udp_test
  PROPERTIES LABELS concurrency)
set_tests_properties(
  comm_fallback_fb_connection_manager_test
  comm_fallback_fb_connection_tcp_test
  comm_fallback_fb_connection_websocket_test
  comm_fallback_fb_manager_test
  comm_fallback_fb_relay_race_test
  comm_fallback_packet_connection_tcp_test
  comm_websocket_client_websocket_client_manager_test
  comm_websocket_server_websocket_server_manager_test
  comm_framing_rendezvous_test
  comm_framing_transceiverUDP_test
  comm_framing_transceiverFB_test
  comm_framing_uzarvoconnection_test
  comm_framing_framingfactory_test
  PROPERTIES LABELS concurrency)
# The LAN connect programs run io workers, a test device and aborts against
# each other; the LAN connection discovers, so it runs in a private namespace.
zarvo_add_netns_test(comm_local_connection_local_connection_netns_test)
set_tests_properties(
  comm_local_connection_local_unencrypted_connection_test
  comm_local_connection_local_psk_connection_test
  comm_local_connection_local_connection_netns_test
  comm_local_connection_local_connection_netns_test_netns
  PROPERTIES LABELS concurrency)
# Streams run their pulses, packets and completions on the shared io workers.
# The loopback stream program adds a second namespace beside its private one.
zarvo_add_netns_test(comm_streaming_loopback_stream_test)
set_tests_properties(
  comm_streaming_loopback_stream_test
  comm_streaming_loopback_stream_test_netns
  comm_streaming_streamc_test
  comm_streaming_connection_flight_test
  comm_streaming_packet_inbox_test
  comm_streaming_framingstreammanagerc_test
  comm_streaming_streamingadapter_test
  comm_streaming_packetframing_stream_test
  PROPERTIES LABELS concurrency)
# Under ThreadSanitizer the framing streams' transfer shrinks to an eighth:
# 2 MiB each way still fill the stream's window, and the request in flight
# outlasts the transfer on a loaded machine.
if(ZARVO_TSAN)
  set_tests_properties(comm_streaming_packetframing_stream_test PROPERTIES
    ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_SCALE=8")
endif()

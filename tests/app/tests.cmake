# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  app_client_impl_firmware_firmware_updater_service_test
  app_client_impl_firmware_tftp_client_test
  app_client_impl_uzarvo_query_model_test
  PROPERTIES LABELS concurrency)
# Waits out a silent device's five one-second retries: slow by nature.
set_tests_properties(app_client_impl_firmware_tftp_client_silence_test PROPERTIES LABELS "slow;concurrency")
# The probe's cancel races, the connect records' result texts from several threads.
set_tests_properties(
  app_common_connection_reachability_probe_test
  app_clientpeer_cp_connectiondata_test
  PROPERTIES LABELS concurrency)
set_tests_properties(app_clientpeer_clientpeer_test PROPERTIES LABELS concurrency)
# Two installations of one bundle race for its lock; the driver manager's
# refresher runs beside request threads and may outlive its session.
set_tests_properties(app_client_impl_guirep_gui_rep_retriever_test app_client_impl_uzarvo_html_dd_manager_test
  PROPERTIES LABELS concurrency)
# The driver download from a device host's port 80 needs a private namespace.
zarvo_add_netns_test(app_client_impl_uzarvo_html_dd_manager_netns_test)
# A connect race starts a LAN attempt, which broadcasts: the cases that run
# races skip outside a private namespace, and run in one as <test>_netns.
zarvo_add_netns_test(app_clientpeer_cp_connect_base_automata_test)
zarvo_add_netns_test(app_common_connection_connection_factory_test)
set_tests_properties(
  app_clientpeer_cp_connect_base_automata_test_netns
  app_common_connection_connection_factory_test_netns
  PROPERTIES LABELS concurrency)
# The remote attempt sends to fixed controller and STUN ports: namespace only.
zarvo_add_netns_test(app_clientpeer_cp_connect_automata_test)
# The connection cache's callers race for one host; stream handles block on io-service completions.
set_tests_properties(
  app_client_impl_proxy_uzarvo_tunnel_manager_test
  app_client_impl_uzarvo_stream_uzarvostream_test
  PROPERTIES LABELS concurrency)
# Requests on many threads share the magic-session store.
set_tests_properties(app_client_impl_magic_magic_session_store_test PROPERTIES LABELS concurrency)
# The connect history is fed from the topic notifier and request threads at once.
set_tests_properties(app_client_impl_magic_magic_history_test PROPERTIES LABELS concurrency)
# The C API's programs link its archive; the session table's clean-up
# threads and the API lock's shutdown race threads against each other.
foreach(test app_client_api_session_container_test app_client_api_zarvo_client_api_test app_client_api_dns_heater_test)
  target_link_libraries(${test} PRIVATE zarvo_api)
endforeach()
set_tests_properties(app_client_api_session_container_test app_client_api_zarvo_client_api_test
  PROPERTIES LABELS concurrency)
target_link_libraries(app_client_api_api_request_handler_test PRIVATE zarvo_api)
target_link_libraries(app_client_api_zarvo_client_async_test PRIVATE zarvo_api)
set_tests_properties(app_client_api_zarvo_client_async_test PROPERTIES LABELS concurrency)
target_link_libraries(app_client_api_zarvo_client_stream_test PRIVATE zarvo_api)
set_tests_properties(app_client_api_zarvo_client_stream_test PROPERTIES LABELS concurrency)
target_link_libraries(app_client_api_zarvo_client_portal_test PRIVATE zarvo_api)

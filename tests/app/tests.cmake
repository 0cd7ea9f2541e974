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
  app_client_impl_uzarvo_uzarvo_controller_device_test PROPERTIES LABELS concurrency)
# The driver download from a device host's port 80 needs a private namespace.
zarvo_add_netns_test(app_client_impl_uzarvo_html_dd_manager_netns_test)
# Waits out the device connection wrapper's whole readiness wait (12.5 s).
set_tests_properties(app_client_impl_uzarvo_uzarvo_gsp_connection_unsettled_test PROPERTIES LABELS slow)
# The device connection cache, and the RPC manager's sets against invokes, from many threads;
# RPCs, many at once for one device that is still connecting.
set_tests_properties(app_client_impl_uzarvo_uzarvo_connection_manager_test
  app_client_impl_uzarvo_rpc_manager_concurrency_test app_client_impl_uzarvo_rpc_invoker_test
  PROPERTIES LABELS concurrency)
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
# Connects through the factory to in-test devices on the LAN and behind
# relays: discovery broadcasts, the remote attempt uses fixed ports.
zarvo_add_netns_test(app_common_connection_connection_factory_end_to_end_test)
set_tests_properties(app_common_connection_connection_factory_end_to_end_test_netns PROPERTIES LABELS concurrency)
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
  target_link_libraries(${test} INTERFACE zarvo_api)
endforeach()
set_tests_properties(app_client_api_session_container_test app_client_api_zarvo_client_api_test
  PROPERTIES LABELS concurrency)
# The shared client library's exports against the C API's table of functions.
add_test(NAME app_client_api_zarvo_client_exports_check
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:zarvo_client>
    -DEXPECTED=${CMAKE_CURRENT_LIST_DIR}/client/api/zarvo_client_exports.txt
    -P ${CMAKE_CURRENT_LIST_DIR}/client/api/zarvo_client_exports_check.cmake)
# A C program linked against the shared library alone (never beside the archives).
add_executable(app_client_api_zarvo_client_shared_check ${CMAKE_CURRENT_LIST_DIR}/client/api/zarvo_client_shared_check.c)
target_include_directories(app_client_api_zarvo_client_shared_check PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(app_client_api_zarvo_client_shared_check PRIVATE zarvo_client)
add_test(NAME app_client_api_zarvo_client_shared_check
  COMMAND app_client_api_zarvo_client_shared_check ${CMAKE_CURRENT_BINARY_DIR}/zarvo_client_shared_check_data)
# The command-line client's programs run its modes against a scripted C API
# (the real header, scripted statuses and data, a record of the calls).
add_library(quennic_stub_api STATIC ${CMAKE_CURRENT_LIST_DIR}/quennic/stub_zarvo_api.cpp)
target_link_libraries(quennic_stub_api PUBLIC zarvo_test_support)
foreach(test app_quennic_quennic_parts_test app_quennic_quennic_modes_test app_quennic_quennic_main_test
    app_quennic_quennic_diagnostics_test)
  target_link_libraries(${test} INTERFACE quennic_modes quennic_stub_api)
endforeach()
# The real quennic_app runs as a child process of these programs, found at
# the path the build gives it; the network modes run only in a private
# namespace, which the child inherits.
add_library(quennic_child STATIC ${CMAKE_CURRENT_LIST_DIR}/quennic/quennic_child.cpp)
target_link_libraries(quennic_child PUBLIC zarvo_test_support)
target_compile_definitions(quennic_child PRIVATE QUENNIC_APP_PATH="$<TARGET_FILE:quennic_app>")
foreach(test app_quennic_quennic_app_test app_quennic_quennic_app_netns_test)
  target_link_libraries(${test} INTERFACE quennic_child)
  add_dependencies(${test} quennic_app)
endforeach()
zarvo_add_netns_test(app_quennic_quennic_app_netns_test)
# Query threads, the echo sender and the signal watcher run beside the tests' threads.
set_tests_properties(app_quennic_quennic_parts_test app_quennic_quennic_modes_test app_quennic_quennic_main_test
  PROPERTIES LABELS concurrency)
# The tunnel's connect thread, listener and workers race its stop.
set_tests_properties(app_client_impl_proxy_simple_proxy_test PROPERTIES LABELS concurrency)
# Openings are watched and settled beside the io thread that expires them.
set_tests_properties(app_client_impl_proxy_open_deadlines_test PROPERTIES LABELS concurrency)
target_link_libraries(app_client_api_api_request_handler_test INTERFACE zarvo_api)
target_link_libraries(app_client_api_zarvo_client_async_test INTERFACE zarvo_api)
set_tests_properties(app_client_api_zarvo_client_async_test PROPERTIES LABELS concurrency)
target_link_libraries(app_client_api_zarvo_client_stream_test INTERFACE zarvo_api)
set_tests_properties(app_client_api_zarvo_client_stream_test PROPERTIES LABELS concurrency)
target_link_libraries(app_client_api_zarvo_client_portal_test INTERFACE zarvo_api)
# A 100 MiB echo through a tunnel: alone it takes half a minute under the
# sanitizers, beside a full parallel run its streams starve for minutes.
set_tests_properties(app_client_impl_proxy_simple_proxy_tunnel_test PROPERTIES RUN_SERIAL TRUE)
# Tunnel handles race their listeners' threads; RPC runs over scripted device connections.
foreach(test app_client_api_zarvo_client_tunnel_test app_client_api_zarvo_client_rpc_test)
  target_link_libraries(${test} INTERFACE zarvo_api)
endforeach()
set_tests_properties(app_client_api_zarvo_client_tunnel_test PROPERTIES LABELS concurrency)
# The web UI's network commands: NAT analysis against stund, LAN discovery
# and a firmware update waiting for its device, in a private namespace only.
zarvo_add_netns_test(app_client_impl_magic_commands_network_commands_netns_test)
set_tests_properties(app_client_impl_magic_commands_network_commands_netns_test_netns PROPERTIES LABELS concurrency)
# The portal commands with a reachability probe that fails: namespace only.
zarvo_add_netns_test(app_client_impl_magic_commands_portal_commands_netns_test)
# The tunnel's workers, their set-up threads and its stop race each other.
# Under ThreadSanitizer its long echo shrinks to a twelfth: 8 MiB still fill
# the stream's window several times over.
set_tests_properties(app_client_impl_proxy_simple_proxy_tunnel_test PROPERTIES LABELS concurrency)
if(ZARVO_TSAN)
  set_tests_properties(app_client_impl_proxy_simple_proxy_tunnel_test PROPERTIES
    ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_SCALE=12")
endif()
# The debug web service's deadline, cap and accept back-off run on its own thread beside the test's clients.
set_tests_properties(app_clientpeer_debug_http_server_test PROPERTIES LABELS concurrency)
# A new user's first runs: the real quennic_app, and the run script over this
# build, as children; the rows that look up names run in the namespace only.
target_link_libraries(app_quennic_quennic_first_use_test INTERFACE quennic_child)
add_dependencies(app_quennic_quennic_first_use_test quennic_app)
target_compile_definitions(app_quennic_quennic_first_use_test INTERFACE
  ZARVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZARVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
zarvo_add_netns_test(app_quennic_quennic_first_use_test)
# Eight quennic_app processes start at once on one data directory, round after round.
target_link_libraries(app_quennic_quennic_concurrent_start_test INTERFACE quennic_child)
add_dependencies(app_quennic_quennic_concurrent_start_test quennic_app)
# Measures how long clients wait for data: beside a full parallel run the
# wait would be the machine's, not the tunnel's.
set_tests_properties(app_client_impl_proxy_simple_proxy_concurrency_test PROPERTIES RUN_SERIAL TRUE)
# Each end's pumps read on the connection's own thread beside the shared io threads.
set_tests_properties(app_client_impl_proxy_tunnel_pump_test PROPERTIES LABELS concurrency)

# The end-to-end scenarios drive the C API against a test device assembled
# from the support fixtures. They run in a private namespace (discovery
# broadcasts), carry the label e2e (`ctest -L e2e`), and skip outside one.
# The test device is the LAN test device of tools/test_device, in-process.
add_library(zarvo_e2e_device INTERFACE)
target_link_libraries(zarvo_e2e_device INTERFACE zarvo_test_device zarvo_test_support)
target_compile_definitions(zarvo_e2e_device INTERFACE ZARVO_E2E_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
target_link_libraries(e2e_lan_scenario_test INTERFACE zarvo_e2e_device zarvo_api)
zarvo_add_netns_test(e2e_lan_scenario_test)
# The client's workers, the device's threads and a writer beside a reader of
# one stream race each other: they run under ThreadSanitizer too.
set_tests_properties(e2e_lan_scenario_test e2e_lan_scenario_test_netns PROPERTIES LABELS "e2e;concurrency")
# Under the suite the echo shrinks from 64 MiB to 8 MiB (the sanitizers make
# bulk transfers slow); run the program directly for the full size.
set_tests_properties(e2e_lan_scenario_test e2e_lan_scenario_test_netns PROPERTIES
  ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_SCALE=8")
# The scenarios that add to its report wait for it: it starts among the first.
set_tests_properties(e2e_lan_scenario_test_netns PROPERTIES COST 60)
# The real quennic_app runs as a child process beside the test device.
target_link_libraries(e2e_lan_scenario_test INTERFACE quennic_child)
add_dependencies(e2e_lan_scenario_test quennic_app)
# The firmware update through the web UI's commands against tftpd-hpa on port
# 69, in a private namespace only (fixed ports, the namespace's own nftables).
target_link_libraries(e2e_firmware_scenario_test INTERFACE zarvo_api)
zarvo_add_netns_test(e2e_firmware_scenario_test)
set_tests_properties(e2e_firmware_scenario_test e2e_firmware_scenario_test_netns PROPERTIES LABELS e2e)
# The test world's own servers end with a killed test program; its children
# start with their standard descriptors only.
target_link_libraries(e2e_test_servers_test INTERFACE quennic_child)
set_tests_properties(e2e_test_servers_test PROPERTIES LABELS e2e)
# Relay fallback: nftables rules in the program's own namespace take the UDP
# path and then the TCP relay away; the swallowing relay waits out the
# framing's connect limit.
zarvo_add_netns_test(e2e_relay_scenario_test)
set_tests_properties(e2e_relay_scenario_test e2e_relay_scenario_test_netns PROPERTIES LABELS "e2e;concurrency")
# NAT traversal: the program builds a NAT lab of network namespaces itself
# and plays the client in one host and, as a child process, the device in
# the other. The pairs within the suite's time budget carry the label e2e;
# the others (named Lab_*) carry e2e-lab, which scripts/test.sh leaves out.
# The NAT scenario's world, with the device side (nat_world.cpp, whose test
# NatDeviceSide.Serve the scenarios start as a child process inside the lab),
# is shared with the remote scenario.
add_library(zarvo_e2e_nat_world STATIC ${CMAKE_CURRENT_LIST_DIR}/nat_test_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat_world.cpp)
target_include_directories(zarvo_e2e_nat_world PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zarvo_e2e_nat_world PUBLIC zarvo_test_support)
target_link_libraries(e2e_nat_scenario_test INTERFACE zarvo_e2e_nat_world)
set_tests_properties(e2e_nat_scenario_test PROPERTIES LABELS e2e
  ENVIRONMENT "LC_ALL=C;LANG=C;GTEST_FILTER=-*Lab*")
zarvo_add_test_run(e2e_nat_scenario_lab e2e_nat_scenario_test --gtest_filter=*Lab*)
set_tests_properties(e2e_nat_scenario_lab PROPERTIES LABELS e2e-lab TIMEOUT 900
  ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_HANG_SECONDS=880")
# The LAN scenario starts the suite's report afresh: the NAT pairs add to it after.
set_tests_properties(e2e_nat_scenario_test e2e_nat_scenario_lab PROPERTIES DEPENDS e2e_lan_scenario_test_netns)
# The remote paths as a user runs them, in the NAT world of the NAT scenario:
# the real quennic_app in the client's host over the direct path, and a C
# API stream over the TCP relay with the client's UDP dropped, then over the
# websocket relay with the TCP relay's port dropped too. Under the suite the
# echoes shrink from 8 MiB to 1 MiB.
target_link_libraries(e2e_remote_scenario_test INTERFACE zarvo_e2e_nat_world zarvo_api zarvo_e2e_echo quennic_child)
add_dependencies(e2e_remote_scenario_test quennic_app)
set_tests_properties(e2e_remote_scenario_test PROPERTIES LABELS e2e
  ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_SCALE=8" DEPENDS e2e_lan_scenario_test_netns)
# What the scenarios time and their report, shared by them.
add_library(zarvo_e2e_echo STATIC ${CMAKE_CURRENT_LIST_DIR}/echo_measure.cpp)
target_link_libraries(zarvo_e2e_echo PUBLIC zarvo_test_support zarvo_api)
target_link_libraries(e2e_lan_scenario_test INTERFACE zarvo_e2e_echo)
target_link_libraries(e2e_nat_scenario_test INTERFACE zarvo_e2e_echo)
# A stream echo over a link with delay and loss between two namespaces that
# the program makes itself (root; skips without). Under the suite the echo
# shrinks from 16 MiB to 1 MiB; run the program directly for the full size.
target_link_libraries(e2e_impairment_scenario_test INTERFACE zarvo_e2e_device zarvo_e2e_echo)
set_tests_properties(e2e_impairment_scenario_test PROPERTIES LABELS e2e
  ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_SCALE=16")
# It adds to the report that the LAN scenario starts afresh.
set_tests_properties(e2e_impairment_scenario_test PROPERTIES DEPENDS e2e_lan_scenario_test_netns)
# A misbehaving device: cut answers, another session's identifier, a replayed
# answer and an unknown data code each fail the connect, and a correct one follows.
target_link_libraries(e2e_misbehaving_device_scenario_test INTERFACE zarvo_e2e_device zarvo_e2e_echo zarvo_api)
zarvo_add_netns_test(e2e_misbehaving_device_scenario_test)
set_tests_properties(e2e_misbehaving_device_scenario_test e2e_misbehaving_device_scenario_test_netns PROPERTIES
  LABELS e2e)
# Faults through the real quennic_app: the device is this program again, a
# child process that is killed and started anew; the controller is down as
# ports that refuse or as an nftables drop in the program's own namespace.
target_link_libraries(e2e_fault_scenario_test INTERFACE zarvo_e2e_device quennic_child zarvo_api)
add_dependencies(e2e_fault_scenario_test quennic_app)
zarvo_add_netns_test(e2e_fault_scenario_test)
set_tests_properties(e2e_fault_scenario_test e2e_fault_scenario_test_netns PROPERTIES LABELS e2e)
# Sessions against the one test device: two at once, and 200 one after another.
target_link_libraries(e2e_lan_sessions_scenario_test INTERFACE zarvo_e2e_device zarvo_e2e_echo zarvo_api)
zarvo_add_netns_test(e2e_lan_sessions_scenario_test)
set_tests_properties(e2e_lan_sessions_scenario_test e2e_lan_sessions_scenario_test_netns PROPERTIES
  LABELS "e2e;concurrency")
# Connects whose descriptors fail on demand, one creation after another
# (faulted_connect.h): the client is the test program again, a child
# process with the descriptor fault shim preloaded.
add_library(zarvo_e2e_faulted_connect STATIC ${CMAKE_CURRENT_LIST_DIR}/faulted_connect.cpp)
target_link_libraries(zarvo_e2e_faulted_connect PUBLIC zarvo_e2e_echo quennic_child zarvo_api)
add_dependencies(zarvo_e2e_faulted_connect quennic_app zarvo_descriptor_fault)
# A LAN connect against the test device, in the loopback-only namespace.
target_link_libraries(e2e_lan_descriptor_fault_scenario_test INTERFACE zarvo_e2e_device zarvo_e2e_faulted_connect)
# Its two loops (one creation failing, or every one from it on) run as rows
# of their own, side by side: each namespace holds a device of its own.
zarvo_add_netns_test(e2e_lan_descriptor_fault_scenario_test)
zarvo_add_netns_test(e2e_lan_descriptor_fault_scenario_test e2e_lan_descriptor_fault_scenario_from_netns
  --gtest_filter=*FailingFromOneOn*)
set_tests_properties(e2e_lan_descriptor_fault_scenario_test e2e_lan_descriptor_fault_scenario_test_netns
  PROPERTIES LABELS e2e ENVIRONMENT "LC_ALL=C;LANG=C;GTEST_FILTER=-*FailingFromOneOn*")
set_tests_properties(e2e_lan_descriptor_fault_scenario_from_netns PROPERTIES LABELS e2e)
# Running out of descriptors during a remote connect, in the NAT world of
# the NAT scenario: quennic_app limited to few descriptors in the client's
# host, and a remote connect whose descriptors fail one after another.
target_link_libraries(e2e_descriptor_scenario_test INTERFACE zarvo_e2e_nat_world zarvo_e2e_faulted_connect)
# The fault loop starts a device and a client for each of some thirty runs:
# the longest row, so CTest, which starts the costliest rows first, starts it
# first rather than let it end the run alone (a clean clone has no timings).
set_tests_properties(e2e_descriptor_scenario_test PROPERTIES LABELS e2e TIMEOUT 600 COST 120
  ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_HANG_SECONDS=580")
# Headless Chromium runs a page's script inside netns_run.sh's namespace:
# the browser that the web UI's browser tests drive.
target_link_libraries(e2e_browser_smoke_test INTERFACE quennic_child zarvo_browser_support)
target_compile_definitions(e2e_browser_smoke_test INTERFACE
  ZARVO_NETNS_RUN="${PROJECT_SOURCE_DIR}/tests/support/netns_run.sh")
set_tests_properties(e2e_browser_smoke_test PROPERTIES LABELS e2e)
# The web UI's pages in headless Chromium, through the test embedding over
# one guest session, beside the LAN test device in the loopback-only
# namespace; test skins start from the shipped skin.
target_link_libraries(e2e_web_ui_browser_test INTERFACE zarvo_e2e_device zarvo_browser_support)
target_compile_definitions(e2e_web_ui_browser_test INTERFACE
  ZARVO_SHIPPED_SKIN="${PROJECT_SOURCE_DIR}/resources/skins/zarvo")
# Each scenario runs in a process of its own: after a restart of the library
# with another data directory in the same process, /history_add no longer
# finds the skin's logo.
zarvo_add_netns_test(e2e_web_ui_browser_test)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_discover_netns
  --gtest_filter=WebUiBrowserTest.TheDeviceList*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_embedding_netns
  --gtest_filter=WebUiEmbeddingTest.*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_other_origin_netns
  --gtest_filter=WebUiBrowserTest.APageOfAnotherOrigin*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_request_values_netns
  --gtest_filter=WebUiBrowserValueTest.NoRequestValue*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_file_values_netns
  --gtest_filter=WebUiBrowserValueTest.NoFileValue*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_device_values_netns
  --gtest_filter=WebUiBrowserValueTest.NoDeviceValue*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_planted_values_netns
  --gtest_filter=WebUiBrowserPlantedValueTest.*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_forms_netns
  --gtest_filter=WebUiBrowserFormsTest.SignUp*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_report_form_netns
  --gtest_filter=WebUiBrowserFormsTest.TheSupportReport*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_planted_pages_netns
  --gtest_filter=WebUiBrowserPlantedFaultTest.EachPage*)
zarvo_add_netns_test(e2e_web_ui_browser_test e2e_web_ui_browser_planted_discover_netns
  --gtest_filter=WebUiBrowserPlantedFaultTest.ADeviceList*)
# The page table and the request values (a page load per template) are the
# longest rows (some 30 s each): they start among the first.
set_tests_properties(e2e_web_ui_browser_request_values_netns PROPERTIES COST 30)
set_tests_properties(e2e_web_ui_browser_test_netns PROPERTIES COST 30
  ENVIRONMENT "LC_ALL=C;LANG=C;GTEST_FILTER=WebUiBrowserTest.EveryPage*")
set_tests_properties(e2e_web_ui_browser_test e2e_web_ui_browser_test_netns e2e_web_ui_browser_discover_netns
  e2e_web_ui_embedding_netns e2e_web_ui_browser_other_origin_netns e2e_web_ui_browser_request_values_netns
  e2e_web_ui_browser_file_values_netns e2e_web_ui_browser_device_values_netns
  e2e_web_ui_browser_planted_values_netns e2e_web_ui_browser_forms_netns e2e_web_ui_browser_report_form_netns
  e2e_web_ui_browser_planted_pages_netns e2e_web_ui_browser_planted_discover_netns PROPERTIES LABELS e2e)

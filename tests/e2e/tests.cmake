# Relay fallback: nftables rules in the program's own namespace take the UDP
# path and then the TCP relay away; the swallowing relay waits out the
# framing's connect limit.
zarvo_add_netns_test(e2e_relay_scenario_test)
set_tests_properties(e2e_relay_scenario_test e2e_relay_scenario_test_netns PROPERTIES LABELS "e2e;concurrency")

# Programs that exercise threads against each other also run under ThreadSanitizer.
set_tests_properties(
  base_concurrent_queue_boost_test
  base_zarvothreadcache_test
  base_zarvothreadbasic_test
  base_zarvothreadgroup_test
  base_singleton_test
  base_logoutput_test
  PROPERTIES LABELS concurrency)

# An absolute path: __FILE__ is relative when ccache rewrites paths.
target_compile_definitions(base_configuration_file_test INTERFACE
  ZARVO_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data")

# The version that project() gives the shared library's name and the packages.
target_compile_definitions(base_version_test INTERFACE ZARVO_PROJECT_VERSION="${PROJECT_VERSION}")

# The hostile templates run up to the limits of a whole rendering, a million
# loop passes among them: slow in the sanitizer build, so started among the first.
set_tests_properties(tpt_limits_test PROPERTIES TIMEOUT 900 COST 60
  ENVIRONMENT "LC_ALL=C;LANG=C;ZARVO_TEST_HANG_SECONDS=880")

set_tests_properties(tpt_concurrent_render_test PROPERTIES LABELS concurrency)

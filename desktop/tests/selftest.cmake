# One test per built-in self-test switch: the executable itself, run in a
# workspace root of its own that is removed afterwards.
foreach(switch IN ITEMS executor-smoke watchdog-smoke cloud-smoke-mock)
  string(REPLACE "-" "_" name "selftest_${switch}")
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-temp-workspace $<TARGET_FILE:kestro> --${switch})
  set_tests_properties(${name} PROPERTIES LABELS selftest TIMEOUT 300)
endforeach()

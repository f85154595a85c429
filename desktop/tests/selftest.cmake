# One test per built-in self-test switch: the executable itself, run in a
# workspace root of its own that is removed afterwards; the credential test
# against a private, unlocked Secret Service.
foreach(switch IN ITEMS executor-smoke watchdog-smoke ui-smoke credential-smoke)
  string(REPLACE "-" "_" name "selftest_${switch}")
  set(cmd ${PROJECT_SOURCE_DIR}/scripts/with-temp-workspace $<TARGET_FILE:kestro> --${switch})
  if(switch STREQUAL "credential-smoke")
    list(PREPEND cmd ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES LABELS selftest TIMEOUT 300)
endforeach()

# One test per built-in self-test switch: the executable itself, run in a
# workspace root of its own that is removed afterwards; the credential test
# against a private, unlocked Secret Service.
foreach(switch IN ITEMS executor-smoke watchdog-smoke ui-smoke credential-smoke cloud-smoke-mock)
  string(REPLACE "-" "_" name "selftest_${switch}")
  set(cmd ${PROJECT_SOURCE_DIR}/scripts/with-temp-workspace $<TARGET_FILE:kestro> --${switch})
  if(switch STREQUAL "credential-smoke")
    list(PREPEND cmd ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES LABELS selftest TIMEOUT 300)
endforeach()

# The cloud switches, with no cloud to reach: at a loopback port nothing
# listens on, the real cloud test falls back to the mock and still ends
# failed (1) and the project check fails (1); the job check without a job id
# stops at once (2). Their protocols against answering clouds are checked by
# cloud_selftest_protocol_test.
foreach(case IN ITEMS "cloud-smoke;1" "p07-smoke;1" "p07b-smoke;2")
  list(GET case 0 switch)
  list(GET case 1 status)
  string(REPLACE "-" "_" name "selftest_${switch}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env --unset=KESTRO_P07_JOB_ID --unset=KESTRO_ROUTER_ENDPOINT
    KESTRO_CLOUD_API=http://127.0.0.1:1 KESTRO_CLOUD_TOKEN=selftest-token
    ${PROJECT_SOURCE_DIR}/scripts/expect-status ${status}
    ${PROJECT_SOURCE_DIR}/scripts/with-temp-workspace $<TARGET_FILE:kestro> --${switch})
  set_tests_properties(${name} PROPERTIES LABELS selftest TIMEOUT 300)
endforeach()

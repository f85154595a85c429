# The install and upgrade command line, driven on the built program as a
# new user would: pack, install, status, upgrade, refusals, uninstall, usage.
add_test(NAME app_cli_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/app_cli_acceptance.sh $<TARGET_FILE:kestro>)
set_tests_properties(app_cli_acceptance PROPERTIES LABELS "integration" TIMEOUT 600)

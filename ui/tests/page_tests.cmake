# The workbench page's own tests, label "page" (included from desktop/, where
# the assembled page is generated).
#   page_unit      node's test runner over ui/tests/unit: the pure logic, the
#                  page's script files loaded into a vm context
#   page_chromium  node's test runner over ui/tests/browser: the assembled page
#                  in real Chromium with the shell's page library and relay, a stand-in
#                  message channel and a fake backend checked against the
#                  router's command table
#   page_access    the same rig over ui/tests/access: keyboard, screen reader,
#                  motion, refusals, and axe across states, themes and widths;
#                  a test of its own so that it runs beside page_chromium
# The window test (desktop/tests/page_window_test.cpp) runs the same page in
# the real shell under Xvfb.
find_program(KESTRO_NODE node)
set(KESTRO_PAGE_TESTS ${PROJECT_SOURCE_DIR}/ui/tests)
# The command table the router's build writes out: the rig checks every call
# of the page against it, so the page and the router cannot drift apart.
set(KESTRO_COMMAND_TABLE_JSON ${KESTRO_GENERATED}/commands.json)

set(page_env
  "KESTRO_BUILD_DIR=${PROJECT_BINARY_DIR}"
  "KESTRO_TEST_TOOLS=${PROJECT_BINARY_DIR}/tools"
  "KESTRO_PAGE_HTML=${KESTRO_GENERATED}/index.html"
  "KESTRO_PAGE_ARTEFACTS=${PROJECT_BINARY_DIR}/page-artefacts"
  "KESTRO_COMMAND_TABLE=${KESTRO_COMMAND_TABLE_JSON}")

add_test(NAME page_unit COMMAND ${KESTRO_NODE} --test ${KESTRO_PAGE_TESTS}/unit/)
add_test(NAME page_chromium COMMAND ${KESTRO_NODE} --test --test-concurrency=1 ${KESTRO_PAGE_TESTS}/browser/)
add_test(NAME page_access COMMAND ${KESTRO_NODE} --test --test-concurrency=1 ${KESTRO_PAGE_TESTS}/access/)
set_tests_properties(page_unit PROPERTIES LABELS "page" TIMEOUT 120 ENVIRONMENT "${page_env}")
# The time-outs guard against a hung browser, not a slow machine: the
# suite shares its cores with every other test (times are benchmarks' work).
set_tests_properties(page_chromium PROPERTIES LABELS "page" TIMEOUT 1800 ENVIRONMENT "${page_env}")
set_tests_properties(page_access PROPERTIES LABELS "page" TIMEOUT 900 ENVIRONMENT "${page_env}")
# The two browser suites are the longest tests by far (minutes where most take
# seconds): a first run on a fresh machine, with no times of its own yet,
# starts them first, so the rest runs beside them rather than after them.
set_tests_properties(page_chromium PROPERTIES COST 500)
set_tests_properties(page_access PROPERTIES COST 170)

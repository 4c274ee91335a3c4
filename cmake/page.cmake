# The page: ui/ built once per build tree into <tree>/dist (scripts/build-page
# shares one build between the trees of a checkout), then embedded as the
# asset table desktop_page::assets().
include_guard(GLOBAL)

set(KELMOR_PAGE_DIST ${CMAKE_BINARY_DIR}/dist)
set(page_ui ${PROJECT_SOURCE_DIR}/ui)
file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${page_ui}/src/*)
set(page_stamp ${CMAKE_BINARY_DIR}/page.stamp)
add_custom_command(
  OUTPUT ${page_stamp}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-page ${KELMOR_PAGE_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
  DEPENDS ${page_sources} ${page_ui}/index.html ${page_ui}/package.json ${page_ui}/package-lock.json
    ${page_ui}/vite.config.ts ${page_ui}/tsconfig.json ${PROJECT_SOURCE_DIR}/scripts/build-page
  COMMENT "Building the page"
  USES_TERMINAL
  VERBATIM)

kelmor_embed_assets(desktop_page FOLDER ${KELMOR_PAGE_DIST} NAMESPACE desktop_page FUNCTION assets
  STAMP ${page_stamp})
# Where the built files lie, for users in other folders (the variable is
# seen only below the folder that included this file).
set_property(TARGET desktop_page PROPERTY KELMOR_PAGE_DIST ${KELMOR_PAGE_DIST})

if(KELMOR_TESTS)
  # A second build from the same sources, without the shared one, gives the
  # same files under the same names.
  add_test(NAME unit/page.builds_are_reproducible
    COMMAND bash -c "out=$(mktemp -d) && trap 'rm -rf \"$out\"' EXIT && \"$0\" --fresh \"$out/dist\" && diff -r \"$out/dist\" \"$1\""
      ${PROJECT_SOURCE_DIR}/scripts/build-page ${KELMOR_PAGE_DIST})
  set_tests_properties(unit/page.builds_are_reproducible PROPERTIES LABELS unit TIMEOUT 300)
endif()

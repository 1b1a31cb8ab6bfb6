# Builds the web app (web/) into portal-build/ at the top of the source tree, which the
# portal then embeds. The build runs again whenever a file of web/ changes. It needs the
# npm packages that scripts/setup installs from web/package-lock.json and nothing from
# the network.
#
# Sets QUORVANE_WEBAPP_STAMP to the build's stamp file, or to "" when the packages are
# missing; then a one-page placeholder that says how to install them is written instead.

set(quorvane_web_dir ${PROJECT_SOURCE_DIR}/web)
set(quorvane_web_out ${PROJECT_SOURCE_DIR}/portal-build)
set(QUORVANE_WEBAPP_STAMP "")
find_program(QUORVANE_NPM npm)

if(QUORVANE_NPM AND EXISTS ${quorvane_web_dir}/node_modules/.bin/vite)
  file(GLOB_RECURSE quorvane_web_sources LIST_DIRECTORIES false CONFIGURE_DEPENDS
       ${quorvane_web_dir}/src/* ${quorvane_web_dir}/public/*)
  set(QUORVANE_WEBAPP_STAMP ${CMAKE_CURRENT_BINARY_DIR}/webapp.stamp)
  # index.html stands for the output tree, so a removed portal-build/ is built again.
  add_custom_command(
    OUTPUT ${QUORVANE_WEBAPP_STAMP} ${quorvane_web_out}/index.html
    COMMAND ${QUORVANE_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${QUORVANE_WEBAPP_STAMP}
    WORKING_DIRECTORY ${quorvane_web_dir}
    DEPENDS ${quorvane_web_sources}
            ${quorvane_web_dir}/index.html
            ${quorvane_web_dir}/vite.config.ts
            ${quorvane_web_dir}/tsconfig.json
            ${quorvane_web_dir}/package.json
            ${quorvane_web_dir}/package-lock.json
            ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Building the web app into portal-build/"
    VERBATIM)
else()
  message(WARNING "web/node_modules is missing (run scripts/setup): the program carries a placeholder page instead of the web app")
  if(NOT EXISTS ${quorvane_web_out}/index.html)
    file(WRITE ${quorvane_web_out}/index.html
         "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quorvane</title></head>\n"
         "<body><main><h1>Quorvane</h1><p>The web app was not built. Run scripts/setup, then build again.</p>"
         "</main></body></html>\n")
  endif()
endif()

# The web app's unit tests (client error handling, send states), when the tools are there.
if(QUORVANE_WEBAPP_STAMP AND QUORVANE_BUILD_TESTS AND EXISTS ${quorvane_web_dir}/node_modules/.bin/vitest)
  add_test(NAME web_unit COMMAND ${quorvane_web_dir}/node_modules/.bin/vitest run --reporter=dot
           WORKING_DIRECTORY ${quorvane_web_dir})
  set_tests_properties(web_unit PROPERTIES LABELS web TIMEOUT 120)
endif()

# Every screen in Chromium against a local node (in a network namespace of its own, so
# root is needed): one screenshot per screen under build/<preset>/screenshots, and a
# failure for any serious accessibility finding.
find_program(QUORVANE_NODE node)
if(QUORVANE_WEBAPP_STAMP AND QUORVANE_BUILD_TESTS AND QUORVANE_NODE AND EXISTS /usr/bin/chromium
   AND EXISTS ${quorvane_web_dir}/node_modules/playwright-core)
  add_test(NAME web_screens
           COMMAND ${QUORVANE_NODE} ${quorvane_web_dir}/scripts/screenshots.mjs $<TARGET_FILE:quorvane>
                   ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(web_screens PROPERTIES LABELS web TIMEOUT 300 PROCESSORS 4)
endif()

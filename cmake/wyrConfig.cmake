# find_package(wyr): the imported targets wyr::api (libwyr_api.so, the server module) and
# wyr::platform (libwyr_platform.so, the message loop and the debug output), with the include
# folder that holds <wyr/wyr_api.h>, <wyr/message_loop.h> and <wyr/debug_output.h>.
include("${CMAKE_CURRENT_LIST_DIR}/wyrTargets.cmake")

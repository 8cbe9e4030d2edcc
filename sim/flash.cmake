# The recorder's busybox with the flash applets (see sim/busybox_flash.cpp).
add_executable(updsim-busybox ${CMAKE_CURRENT_SOURCE_DIR}/busybox_flash.cpp)
add_dependencies(updsim updsim-busybox)

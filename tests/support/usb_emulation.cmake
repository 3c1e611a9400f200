# The USB device emulator in tests/support builds on umockdev (tests only).
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
target_link_libraries(test_support ${_support_scope} PkgConfig::UMOCKDEV)

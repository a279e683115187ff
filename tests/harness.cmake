# The test entry point of the MPI tests, run with a test that throws on one
# task: the job must end at once with the exception shown.
add_executable(uncaught_exception_tests drivers/uncaught_exception_tests.cpp)
target_link_libraries(uncaught_exception_tests PRIVATE pcx_mpi_gtest_main pcx_test_support)
pcx_use_test_pch(uncaught_exception_tests)
pcx_add_process_test(harness_exceptions SOURCES harness_exceptions.cpp DEPENDS uncaught_exception_tests)
target_compile_definitions(harness_exceptions PRIVATE
  UNCAUGHT_EXCEPTION_TESTS="$<TARGET_FILE:uncaught_exception_tests>")

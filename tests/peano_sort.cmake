# Peano-Hilbert keys, the local curve order and the parallel sort.
pcx_add_mpi_test(domain_peano_keys SOURCES domain_peano_keys.cpp NPROCS 1)
pcx_add_mpi_test(domain_peano_order SOURCES domain_peano_order.cpp NPROCS 1 2)
pcx_add_mpi_test(domain_parallel_sort_cases SOURCES domain_parallel_sort_cases.cpp NPROCS 1 2 3 4 5)

pcx_add_driver(parallel_sort_stop_driver drivers/parallel_sort_stop_driver.cpp)
pcx_add_process_test(domain_parallel_sort_stops SOURCES domain_parallel_sort_stops.cpp
                     DEPENDS parallel_sort_stop_driver)
target_compile_definitions(domain_parallel_sort_stops PRIVATE DRIVER="$<TARGET_FILE:parallel_sort_stop_driver>")

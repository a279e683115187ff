# Subhalo finder for groups larger than one task: the distributed linked list
# against a model of the same arrays, with the requests each operation costs,
# and the candidate search built on it against a sequential search.
pcx_add_mpi_test(lumtrak_linklist SOURCES lumtrak_linklist.cpp lumtrak_col_candidates.cpp domain_decomp_store.cpp
                 NPROCS 1 2 3 4)
# the stops of the list service, in a driver on two tasks
pcx_add_driver(lumtrak_linklist_stop_driver drivers/lumtrak_linklist_stop_driver.cpp)
pcx_add_process_test(lumtrak_linklist_stops SOURCES lumtrak_linklist_stops.cpp DEPENDS lumtrak_linklist_stop_driver)
target_compile_definitions(lumtrak_linklist_stops PRIVATE DRIVER="$<TARGET_FILE:lumtrak_linklist_stop_driver>")

# Subhalo finder for a group processed by all tasks together, against the
# serial search of the same group on one task.
pcx_add_mpi_test(lumtrak_collective_group SOURCES lumtrak_collective_group.cpp domain_decomp_store.cpp
                 NPROCS 1 2 3 4)
# Run mode 3 with a group above the collective limit on three tasks and
# below it on one: the two HDF5 catalogues agree (numpy, h5py); a group just
# below the limit that no task can hold at a tight PartAllocFactor gives the
# catalogue of a roomy run; and the
# stops of the collective processing's start, in a driver.
pcx_add_driver(lumtrak_collective_stop_driver drivers/lumtrak_collective_stop_driver.cpp)
pcx_add_process_test(lumtrak_collective_run SOURCES lumtrak_collective_run.cpp
                     DEPENDS make_ics lumtrak_collective_stop_driver)
target_compile_definitions(lumtrak_collective_run PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>"
                           DRIVER="$<TARGET_FILE:lumtrak_collective_stop_driver>")

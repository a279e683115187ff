# Diagnostics: the two-point correlation function against direct pair counts
# and a Poisson box; the mass-distribution grid and the sightlines read back
# with h5py, against the same particles on one task and on several.
pcx_add_mpi_test(diagnostics_twopoint
                 SOURCES diagnostics_twopoint.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
pcx_add_mpi_test(diagnostics_grid SOURCES diagnostics_grid.cpp NPROCS 1 2)

# The sightline code is compiled into this test with a buffer of 8 records
# instead of the build's, so that the transfer to task 0 runs in many
# batches without a build of its own; the library's copy is not linked.
set(PCX_LOS_SOURCE ${CMAKE_SOURCE_DIR}/src/velta/velta_los.cpp)
pcx_add_mpi_test(diagnostics_los SOURCES diagnostics_los.cpp ${PCX_LOS_SOURCE} NPROCS 1 3)
set_source_files_properties(${PCX_LOS_SOURCE} PROPERTIES COMPILE_OPTIONS "-UPCX_MYMAXLOSBUFFER;-DPCX_MYMAXLOSBUFFER=8"
                            SKIP_PRECOMPILE_HEADERS ON)

pcx_add_driver(diagnostics_stop_driver drivers/diagnostics_stop_driver.cpp)
pcx_add_process_test(diagnostics_stops SOURCES diagnostics_stops.cpp DEPENDS diagnostics_stop_driver)
target_compile_definitions(diagnostics_stops PRIVATE DRIVER="$<TARGET_FILE:diagnostics_stop_driver>")

# A short run with gas and cooling writes grids and sightlines, checked
# against its final snapshot.
pcx_add_process_test(diagnostics_runs SOURCES diagnostics_runs.cpp DEPENDS make_ics)
target_compile_definitions(diagnostics_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")

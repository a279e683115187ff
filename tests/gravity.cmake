# Short-range tree gravity, its work accounting and the Ewald tables:
# the walk against brute-force sums and the spline kernel, the cost slots
# and the timings record, the tree-mesh force against an Ewald sum, and the
# correction tables against an Ewald sum with another splitting parameter.
set(PCX_GRAVITY_SUPPORT gravity_support.cpp tree_support.cpp domain_decomp_store.cpp)
pcx_add_mpi_test(gravity_shortrange SOURCES gravity_shortrange.cpp ${PCX_GRAVITY_SUPPORT} NPROCS 1 2 3 4)
pcx_add_mpi_test(gravity_treepm SOURCES gravity_treepm.cpp ${PCX_GRAVITY_SUPPORT} NPROCS 1 2 3 4)
pcx_add_mpi_test(gravity_ewald SOURCES gravity_ewald.cpp ${PCX_GRAVITY_SUPPORT} NPROCS 1 2 3 4)
# Whole runs of a uniform box: every particle is of a high-resolution type,
# so the region fills the box and takes no isolated mesh.  The power
# spectrum of the last snapshot is measured again on 1 and 3 tasks.
pcx_add_process_test(gravity_zeldovich SOURCES gravity_zeldovich.cpp DEPENDS make_ics)
target_compile_definitions(gravity_zeldovich PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
set_tests_properties(gravity_zeldovich PROPERTIES PROCESSORS 3)

# Diagnostics: the two-point correlation function against direct pair counts
# and a Poisson box; the mass-distribution grid read back with h5py, the
# same on one task and on several.
pcx_add_mpi_test(diagnostics_twopoint
                 SOURCES diagnostics_twopoint.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
pcx_add_mpi_test(diagnostics_grid SOURCES diagnostics_grid.cpp NPROCS 1 2)

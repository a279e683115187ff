# SPH: density and smoothing lengths, viscosity and diffusion switches,
# against lattices, linear velocity fields and direct sums over all pairs.
pcx_add_mpi_test(sph_density
                 SOURCES sph_density.cpp sph_support.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)

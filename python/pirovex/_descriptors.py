"""The names of the columns of `calc_descriptors_batch`, in order, for every
table and frame the package labels with them."""

DESCRIPTOR_NAMES = ("mw", "logp", "heavy_atoms")

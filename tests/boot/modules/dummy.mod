A boot module with no meaning to the image: boot tests pass it so that each loader hands one over.

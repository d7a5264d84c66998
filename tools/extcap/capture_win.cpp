// Windows: not yet

// Parameter list of connection strings. (Not built yet.)

// The exported interface is added here as the session layer lands; until then the shared
// library carries the internal code with nothing visible.

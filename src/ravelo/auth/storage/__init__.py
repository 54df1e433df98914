"""Storage of the login session and the cached tokens."""

"""Authentication of the tool."""

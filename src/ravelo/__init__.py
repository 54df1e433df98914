"""The ravelo operations tool: native credential store and API response recorder."""

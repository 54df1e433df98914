"""Recording what the browser receives while scraping."""

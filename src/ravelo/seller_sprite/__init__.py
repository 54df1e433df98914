"""SellerSprite scraping."""

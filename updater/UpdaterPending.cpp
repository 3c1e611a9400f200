// Engine operations that are not built yet report so and fail.

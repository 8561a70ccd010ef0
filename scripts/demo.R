# A correlated 2-D Gaussian restricted to a pentagon, sampled with four
# chains; prints the summary and writes a picture of the draws and the edges.
library(talvenor)

# The pentagon's corners, anticlockwise; each edge gives one row of A x <= b.
corners <- rbind(c(-1.5, -1), c(1, -1.5), c(2, 0.5), c(0, 1.5), c(-1.8, 0.6))
edges <- cbind(corners, corners[c(2:5, 1), ])
A <- cbind(edges[, 4] - edges[, 2], edges[, 1] - edges[, 3])  # outward normals
b <- rowSums(A * corners)
colnames(A) <- c("x", "y")

sigma <- matrix(c(1, 0.8, 0.8, 1), 2)
s <- tmvn_sampler(mean = c(1, 1), sigma = sigma, A = A, b = b)

set.seed(2026)
fit <- tmvn_draw(s, n = 2000, burnin = 500, chains = 4)
print(fit)
print(summary(fit))

out <- file.path("build", "demo.png")
dir.create(dirname(out), showWarnings = FALSE)
grDevices::png(out, width = 640, height = 560, res = 96)
x <- as.matrix(fit)
chain <- rep(seq_len(4), each = 2000)
plot(x, pch = 16, cex = 0.45, asp = 1, col = grDevices::hcl.colors(4, "Dark 3", alpha = 0.35)[chain],
     xlim = range(corners[, 1]), ylim = range(corners[, 2]), xlab = "x", ylab = "y",
     main = "Correlated Gaussian in a pentagon (4 chains)", cex.main = 1)
polygon(corners, border = "black", lwd = 2)
points(1, 1, pch = 3, cex = 1.5, lwd = 2)
invisible(grDevices::dev.off())
cat("picture written to", out, "\n")

// A stand-in until the page itself is built: it only shows that the page runs.
document.getElementById("status").textContent = "Kelmor is running.";

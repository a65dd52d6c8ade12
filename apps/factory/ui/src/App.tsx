import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import icon from './assets/128x128.png';

export function App() {
  return (
    <Box sx={{ p: 3, display: 'flex', gap: 2, alignItems: 'center' }}>
      <img src={icon} width={48} height={48} alt="" />
      <Typography variant="h6">KX40B Factory</Typography>
    </Box>
  );
}
